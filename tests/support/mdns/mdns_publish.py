#!/usr/bin/python3
"""Scripted fake network scanners over python3-zeroconf, for the discovery tests.

usage: mdns_publish.py ADDRESS SCANNER...
  SCANNER is NAME=TYPE[,TYPE...][;key=value...], e.g.
  "Fake One=_uscan._tcp,_scanner._tcp;mdl=FakeScanner 200;sn=SN0001"

Prints "registered" once every scanner is announced. Commands on standard input,
each answered with "ok" (or "error ..."):
  goodbye NAME      withdraw one scanner (its records go out with TTL 0)
  move ADDRESS      announce every scanner at a new address (the address must
                    already be on the adapter)
  quit              withdraw everything and end
SIGTERM withdraws everything too; SIGKILL leaves the records to expire.
"""
import signal
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

DEFAULTS = {"mfg": "FakeMaker", "mdl": "FakeScanner", "vid": "1234", "pid": "5678",
            "lockportin": "9100", "eventportin": "9101"}


def parse(spec, index):
    name, _, rest = spec.partition("=")
    types, _, txt = rest.partition(";")
    props = dict(DEFAULTS, displayname=name, sn="SN%04d" % index)
    for item in filter(None, txt.split(";")):
        key, _, value = item.partition("=")
        props[key] = value
    return name, [t for t in types.split(",") if t], props


def infos_for(address, scanners):
    infos = {}
    for index, (name, types, props) in enumerate(scanners):
        host = "fake-%d-%s.local." % (index, address.replace(".", "-"))
        infos[name] = [ServiceInfo(t + ".local.", "%s.%s.local." % (name, t), addresses=[socket.inet_aton(address)],
                                   port=int(props.get("lockportin", "9100")), properties=props, server=host)
                       for t in types]
    return infos


def main():
    address = sys.argv[1]
    scanners = [parse(spec, i + 1) for i, spec in enumerate(sys.argv[2:])]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    live = infos_for(address, scanners)
    for infos in live.values():
        for info in infos:
            zc.register_service(info)
    print("registered", flush=True)

    def withdraw_all(*_):
        for infos in live.values():
            for info in infos:
                zc.unregister_service(info)
        live.clear()
        zc.close()
        print("withdrawn", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, withdraw_all)
    for line in sys.stdin:
        word, _, arg = line.strip().partition(" ")
        if word == "goodbye" and arg in live:
            for info in live.pop(arg):
                zc.unregister_service(info)
            print("ok", flush=True)
        elif word == "move" and arg:
            moved = infos_for(arg, [s for s in scanners if s[0] in live])
            for name, infos in moved.items():
                for old, new in zip(live[name], infos):
                    new.server = old.server
                    zc.update_service(new)
                live[name] = infos
            print("ok", flush=True)
        elif word == "quit":
            withdraw_all()
        else:
            print("error " + line.strip(), flush=True)
    withdraw_all()


if __name__ == "__main__":
    main()
