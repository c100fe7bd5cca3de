#!/bin/bash
# A stand-in for the dns-sd tool, printing its lines for two scanners on
# eth0: the first browse run announces both and ends, the next one (the
# library starts it again) reports the first one gone. DNSSD_STATE names a
# folder for the run's state and the log of every call's arguments.
state="$DNSSD_STATE"
idx=$(cat /sys/class/net/eth0/ifindex)
(IFS='|'; printf '%s\n' "$*") >> "$state/calls"
two='Scan Two; $(touch pwned) `id`'
esc() { printf '%s' "$1" | sed 's/ /\\032/g'; }
# The TXT strings as dns-sd prints record data: "<n> bytes: <hex> ...".
txt() {
  local all="" s n=0
  for s in "$@"; do
    all+=$(printf '%02x ' ${#s})$(printf '%s' "$s" | od -An -tx1 | tr -s ' \n' '  ')" "
    n=$((n + 1 + ${#s}))
  done
  printf '%d bytes: %s' "$n" "$(echo $all)"
}
case "$1" in
-B)
  echo "Browsing for _scanner._tcp"
  echo "DATE: ---Sun 27 Dec 2026---"
  echo " 7:40:00.000  ...STARTING..."
  echo "Timestamp     A/R    Flags  if Domain               Service Type         Instance Name"
  if [ ! -e "$state/browsed" ]; then
    : > "$state/browsed"
    echo " 7:40:01.000  Add        3 $idx local.               _scanner._tcp.       Scan One"
    echo " 7:40:01.001  Add        2 $idx local.               _scanner._tcp.       $two"
    exit 0
  fi
  echo " 7:40:05.000  Rmv        0 $idx local.               _scanner._tcp.       Scan One"
  exec sleep 60
  ;;
-L)
  echo "Lookup $2.$3.local"
  echo " 7:40:01.100  ...STARTING..."
  case "$2" in
    "Scan One") h=scanone.local.; p=9400 ;;
    "$two") h=scantwo.local.; p=9500 ;;
    *) exit 0 ;;
  esac
  echo " 7:40:01.101  $(esc "$2")._scanner._tcp.local. can be reached at $h:$p (interface $idx) Flags: 1"
  ;;
-Q)
  echo "DATE: ---Sun 27 Dec 2026---"
  echo " 7:40:01.200  ...STARTING..."
  echo "Timestamp     A/R Flags if Name                          Type  Class   Rdata"
  case "$2|$3" in
    "scanone.local|A") echo " 7:40:01.201  Add     2 $idx scanone.local.                Addr   IN     10.77.0.9" ;;
    "scantwo.local|A") echo " 7:40:01.201  Add     2 $idx scantwo.local.                Addr   IN     10.77.0.10" ;;
    "Scan One._scanner._tcp.local|TXT")
      echo " 7:40:01.301  Add     2 $idx $(esc "$2").  TXT   IN     $(txt 'displayname=Scan One' vid=04a9 pid=1234 sn=SN1 mdl=M1)" ;;
    "$two._scanner._tcp.local|TXT")
      echo " 7:40:01.301  Add     2 $idx $(esc "$2").  TXT   IN     $(txt 'displayname=Scan Two' vid=04a9 pid=1234 sn=SN2)" ;;
  esac
  ;;
esac
exit 0
