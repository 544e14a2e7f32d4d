#!/usr/bin/python3
"""pymodbus as an independent Modbus device for Kalvenor's interoperation tests and benchmarks.

Serves one link per process, with Debian's python3-pymodbus (3.0.0rc1):

  tcp           Modbus TCP on 127.0.0.1, port 0 (a free one) unless --port is given
  rtu           Modbus RTU on a pseudo-terminal; the master opens the path printed
  rtu-over-tcp  RTU frames with CRC over a TCP stream on 127.0.0.1

Prints one line "ready <port>" (TCP links) or "ready <path>" (RTU) once it listens, and exits
when its standard input reaches end of file or on SIGTERM or SIGINT, so a test that dies
takes it along.

The map, the same as the demo device's where pymodbus can hold it:
  units 1, 2 and 3 answer (on every link), or those of --units, so that it can share a
  simulated bus with the demo device; any other unit id stays silent
  coils 0..1999            writable, ON exactly at the multiples of 3
  discrete inputs 0..1999  ON exactly at the odd addresses
  holding 0..9999          writable, register n holds n
  input 0..127             0: 0, 1: 0, 2: 1000, 3: the unit id, 4..99: 0 (the demo device has
                           no registers there), 100..127 the demo device's constants:
                           100 uint32 123456789, 102 int32 -123456, 104 float32 3.14159274,
                           106 float64 2.718281828459045, 110 int64 -1234567890123,
                           114 float32 3.14159274 low word first, 120..127 "Kalvenor demo   "
  device identification    the demo device's basic and regular objects, 0x80 and 0x81 as
                           there, and 0x82..0x84 of 80 characters each, so that an extended
                           read does not fit into one reply (pymodbus splits at 247 bytes)

On the pty, pymodbus's serial server opens one pseudo-terminal and this script relays between
its controlling side and that of a second one, whose path it prints: a pty has a path on one
side only, and both the server and the master want a path to open.
"""

import argparse
import asyncio
import logging
import os
import signal
import struct
import sys
import termios
import tty

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer

UNITS = (1, 2, 3)

IDENTIFICATION = {
    0x00: "Kalvenor",
    0x01: "KLV-DEMO",
    0x02: "1.0.2",
    0x03: "https://kalvenor.example.org",
    0x04: "Kalvenor demo device",
    0x05: "KLV-DEMO-1",
    0x06: "kalvenor-demo-device",
    0x80: "SN 0000-0042",
    0x81: "Built for tests and demos",
    0x82: "A" * 80,
    0x83: "B" * 80,
    0x84: "C" * 80,
}


def words(fmt, value):
    """Big-endian 16-bit words of value packed as fmt."""
    raw = struct.pack(">" + fmt, value)
    return [raw[i] << 8 | raw[i + 1] for i in range(0, len(raw), 2)]


def input_registers(unit):
    regs = [0] * 128
    regs[2] = 1000
    regs[3] = unit
    regs[100:102] = words("I", 123456789)
    regs[102:104] = words("i", -123456)
    regs[104:106] = words("f", 3.14159274)
    regs[106:110] = words("d", 2.718281828459045)
    regs[110:114] = words("q", -1234567890123)
    regs[114:116] = list(reversed(words("f", 3.14159274)))
    text = b"Kalvenor demo   "
    regs[120:128] = [text[i] << 8 | text[i + 1] for i in range(0, 16, 2)]
    return regs


def make_context(units):
    # Coils, discrete inputs and holding registers are one store for all units, so a write to
    # one unit is read back through any; the input registers tell the units apart.
    coils = ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(2000)])
    discrete = ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(2000)])
    holding = ModbusSequentialDataBlock(0, list(range(10000)))
    slaves = {
        unit: ModbusSlaveContext(
            co=coils,
            di=discrete,
            hr=holding,
            ir=ModbusSequentialDataBlock(0, input_registers(unit)),
            zero_mode=True,
        )
        for unit in units
    }
    return ModbusServerContext(slaves=slaves, single=False)


def raw_pty():
    """A pseudo-terminal pair in raw mode: (controller fd, device fd, device path)."""
    controller, device = os.openpty()
    tty.setraw(device, termios.TCSANOW)
    os.set_blocking(controller, False)
    return controller, device, os.ttyname(device)


def relay(loop, source, target):
    def forward():
        try:
            data = os.read(source, 4096)
        except BlockingIOError:
            return
        except OSError:
            # EIO: the other end is shut; nothing to forward until it is back.
            return
        while data:
            try:
                written = os.write(target, data)
            except BlockingIOError:
                written = 0
            data = data[written:]

    loop.add_reader(source, forward)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("link", choices=("tcp", "rtu", "rtu-over-tcp"))
    parser.add_argument("--port", type=int, default=0, help="TCP port (default: a free one)")
    parser.add_argument(
        "--units",
        default=",".join(str(u) for u in UNITS),
        help="unit ids answered, comma-separated (default: 1,2,3)",
    )
    parser.add_argument("-v", "--verbose", action="store_true", help="pymodbus debug log")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.CRITICAL)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    def stdin_readable():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.remove_reader(sys.stdin.fileno())
            stop.set()

    loop.add_reader(sys.stdin.fileno(), stdin_readable)

    identity = ModbusDeviceIdentification(info=IDENTIFICATION)
    context = make_context([int(u) for u in args.units.split(",")])
    held = []  # descriptors kept open so no side ever reads EIO between two masters
    if args.link == "rtu":
        server_side = raw_pty()
        master_side = raw_pty()
        held += [server_side[1], master_side[1]]
        server = await StartAsyncSerialServer(
            context=context,
            identity=identity,
            framer=ModbusRtuFramer,
            port=server_side[2],
            baudrate=115200,
            ignore_missing_slaves=True,
            defer_start=True,
        )
        await server.start()
        relay(loop, server_side[0], master_side[0])
        relay(loop, master_side[0], server_side[0])
        where = master_side[2]
        serving = None
    else:
        server = await StartAsyncTcpServer(
            context=context,
            identity=identity,
            address=("127.0.0.1", args.port),
            framer=ModbusRtuFramer if args.link == "rtu-over-tcp" else ModbusSocketFramer,
            ignore_missing_slaves=True,
            allow_reuse_address=True,
            defer_start=True,
        )
        serving = asyncio.create_task(server.serve_forever())
        await server.serving
        where = server.server.sockets[0].getsockname()[1]

    print(f"ready {where}", flush=True)
    await stop.wait()
    if serving is not None:
        serving.cancel()
    await server.shutdown()
    for fd in held:
        os.close(fd)


if __name__ == "__main__":
    asyncio.run(main())
