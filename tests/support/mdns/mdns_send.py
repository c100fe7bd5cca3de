#!/usr/bin/python3
"""Sends one UDP datagram, for the socket tests.

usage: mdns_send.py FROM_ADDRESS TO_ADDRESS PORT HEX [TTL]
  FROM_ADDRESS is the sender's adapter address (multicast goes out there),
  HEX the datagram's bytes. Prints "sent".
"""
import socket
import sys

source, dest, port, data = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
ttl = int(sys.argv[5]) if len(sys.argv) > 5 else 255
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
s.bind((source, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
s.sendto(data, (dest, port))
print("sent", flush=True)
