#!/bin/bash
# A stand-in for the dns-sd tool, printing its lines for two scanners on
# eth0: the first browse run announces both and ends, the next one (the
# library starts it again) reports the first one gone. DNSSD_STATE names a
# folder for the run's state and the log of every call's arguments.
state="$DNSSD_STATE"
idx=$(</sys/class/net/eth0/ifindex)
(IFS='|'; printf '%s\n' "$*") >> "$state/calls"
two='Scan Two; $(touch pwned) `id`'
# The tool must answer within the library's 100 ms of silence even on a
# loaded machine: no programs are started for the lines.
# The TXT strings as dns-sd prints record data: "<n> bytes: <hex> ...".
txt_one='53 bytes: 14 64 69 73 70 6c 61 79 6e 61 6d 65 3d 53 63 61 6e 20 4f 6e 65 08 76 69 64 3d 30 34 61 39 08 70 69 64 3d 31 32 33 34 06 73 6e 3d 53 4e 31 06 6d 64 6c 3d 4d 31'
txt_two='46 bytes: 14 64 69 73 70 6c 61 79 6e 61 6d 65 3d 53 63 61 6e 20 54 77 6f 08 76 69 64 3d 30 34 61 39 08 70 69 64 3d 31 32 33 34 06 73 6e 3d 53 4e 32'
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
  echo " 7:40:01.101  ${2// /\\032}._scanner._tcp.local. can be reached at $h:$p (interface $idx) Flags: 1"
  ;;
-Q)
  echo "DATE: ---Sun 27 Dec 2026---"
  echo " 7:40:01.200  ...STARTING..."
  echo "Timestamp     A/R Flags if Name                          Type  Class   Rdata"
  case "$2|$3" in
    "scanone.local|A") echo " 7:40:01.201  Add     2 $idx scanone.local.                Addr   IN     10.77.0.9" ;;
    "scantwo.local|A") echo " 7:40:01.201  Add     2 $idx scantwo.local.                Addr   IN     10.77.0.10" ;;
    "Scan One._scanner._tcp.local|TXT")
      echo " 7:40:01.301  Add     2 $idx ${2// /\\032}.  TXT   IN     $txt_one" ;;
    "$two._scanner._tcp.local|TXT")
      echo " 7:40:01.301  Add     2 $idx ${2// /\\032}.  TXT   IN     $txt_two" ;;
  esac
  ;;
esac
exit 0
