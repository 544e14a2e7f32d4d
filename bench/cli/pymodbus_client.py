#!/usr/bin/python3
"""pymodbus's synchronous client doing back-to-back FC03 reads of 125 registers, for reference
beside kalvenor-cli and libmodbus in the command-line benchmark.

  pymodbus_client.py tcp HOST PORT COUNT
  pymodbus_client.py rtu DEVICE COUNT

Prints "cpu <seconds> errors <n>", then one line per read with its time in microseconds.
The process CPU time counts the reads only, not Python's start-up or the imports.
"""

import logging
import sys
import time

from pymodbus.client import ModbusSerialClient, ModbusTcpClient


def main():
    logging.basicConfig(level=logging.CRITICAL)
    if sys.argv[1] == "tcp":
        client = ModbusTcpClient(sys.argv[2], port=int(sys.argv[3]), timeout=2)
        count = int(sys.argv[4])
    else:
        client = ModbusSerialClient(sys.argv[2], baudrate=115200, timeout=2)
        count = int(sys.argv[3])
    if not client.connect():
        print("cannot connect", file=sys.stderr)
        return 3
    times, errors = [], 0
    cpu0 = time.process_time()
    for _ in range(count):
        start = time.perf_counter()
        reply = client.read_holding_registers(0, 125, slave=1)
        times.append((time.perf_counter() - start) * 1e6)
        if reply.isError() or len(reply.registers) != 125 or reply.registers[124] != 124:
            errors += 1
    cpu = time.process_time() - cpu0
    client.close()
    print(f"cpu {cpu:.6f} errors {errors}")
    print("\n".join(f"{t:.1f}" for t in times))
    return 0


if __name__ == "__main__":
    sys.exit(main())
