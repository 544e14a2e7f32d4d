#!/usr/bin/python3
"""A plan's read requests through pymodbus's synchronous serial client, cycle after cycle, for
reference beside kalvenor-acquire in the acquisition benchmark.

  pymodbus_plan_loop.py DEVICE BAUD PARITY CYCLES REQUEST...

PARITY is N, E or O. pyserial cannot set a parity on a pseudo-terminal (its second tcsetattr
fails with EINVAL), so on the simulated line the benchmark asks for N: a pty carries no parity
bit anyway, and the line keeps its own framing's timing.

Each REQUEST is UNIT:TABLE:START:COUNT with TABLE one of holding, input, coil, discrete; one
cycle makes them all in turn, one after the other, as fast as the client goes. Prints one line
"cycle <milliseconds> errors <n>" per cycle.
"""

import logging
import sys
import time

from pymodbus.client import ModbusSerialClient


def main():
    logging.basicConfig(level=logging.CRITICAL)
    device, baud, parity, cycles = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    requests = []
    for text in sys.argv[5:]:
        unit, table, start, count = text.split(":")
        requests.append((int(unit), table, int(start), int(count)))
    client = ModbusSerialClient(device, baudrate=baud, parity=parity, bytesize=8, stopbits=1,
                                timeout=1)
    if not client.connect():
        print("cannot open " + device, file=sys.stderr)
        return 3
    read = {
        "holding": client.read_holding_registers,
        "input": client.read_input_registers,
        "coil": client.read_coils,
        "discrete": client.read_discrete_inputs,
    }
    for _ in range(cycles):
        errors = 0
        start = time.perf_counter()
        for unit, table, address, count in requests:
            reply = read[table](address, count, slave=unit)
            if reply.isError():
                errors += 1
        took = (time.perf_counter() - start) * 1e3
        print(f"cycle {took:.1f} errors {errors}", flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
