#!/usr/bin/python3
"""Announces the scanner demo's fake network scanner over multicast DNS.

usage: scanner_publish.py ADDRESS LOCKOUT LOCKIN SERIAL

The service record's port is the scanner's lock-out port; the text record
carries its ids, serial number and lock-in port, as a network scanner's do.
Prints "registered" once announced; SIGTERM withdraws it and ends.
"""
import signal
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    address, lockout, lockin, serial = sys.argv[1:5]
    props = {"mfg": "FakeMaker", "mdl": "FakeModel", "vid": "1234", "pid": "5678", "sn": serial,
             "lockportin": lockin, "eventportin": "0", "displayname": "Fake Scanner"}
    name = "Fake Scanner"
    info = ServiceInfo("_scanner._tcp.local.", name + "._scanner._tcp.local.",
                       addresses=[socket.inet_aton(address)], port=int(lockout), properties=props,
                       server="fake-scanner-%s.local." % address.replace(".", "-"))
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    zc.register_service(info)
    print("registered", flush=True)

    def withdraw(*_):
        zc.unregister_service(info)
        zc.close()
        sys.exit(0)

    signal.signal(signal.SIGTERM, withdraw)
    signal.signal(signal.SIGINT, withdraw)
    signal.pause()


if __name__ == "__main__":
    main()
