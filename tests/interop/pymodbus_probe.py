#!/usr/bin/python3
"""Plays the KELMOR probe with pymodbus' own Modbus RTU serial server.

Serves holding register 0x0000 (raw temperature) and 0x000F (unit address)
on the serial port given, answering every unit id from one register map, so
that an address written to 0x000F is what the next address query returns.
With --answer-delay-ms, each answer goes out that long after its request,
and later requests are taken and answered meanwhile, each on its own time:
a probe that answers late. With --strict-unit, only requests to unit 0xFF
and to the address that 0x000F holds are answered, as a real probe's. Prints
"ready" once the port is open; stops on SIGTERM or SIGINT.
"""
import argparse
import asyncio
import logging
import signal

from pymodbus.datastore import (ModbusSequentialDataBlock,
                                ModbusServerContext, ModbusSlaveContext)
from pymodbus.server.async_io import (ModbusSerialServer,
                                     ModbusSingleRequestHandler)
from pymodbus.transaction import ModbusRtuFramer

TEMPERATURE = 0x0000
ADDRESS = 0x000F
QUERY_UNIT = 0xFF
READ_HOLDING = 3


def probe_context(temp_raw, address):
    registers = ModbusSequentialDataBlock(0, [0] * (ADDRESS + 1))
    registers.setValues(TEMPERATURE, [temp_raw])
    registers.setValues(ADDRESS, [address])
    # zero_mode: register numbers as on the wire, not counted from 1.
    probe = ModbusSlaveContext(hr=registers, zero_mode=True)
    return ModbusServerContext(slaves=probe, single=True)


def probe_handler(delay_s, strict_unit):
    """pymodbus' serial handler, its answers held back by delay_s, silent
    with strict_unit to units other than 0xFF and the one in 0x000F."""

    class Probe(ModbusSingleRequestHandler):
        def execute(self, request, *addr):
            registers = self.server.context[request.unit_id]
            own = registers.getValues(READ_HOLDING, ADDRESS, 1)[0]
            if strict_unit and request.unit_id not in (QUERY_UNIT, own):
                return
            super().execute(request, *addr)

        def _send_(self, data):
            asyncio.get_running_loop().call_later(delay_s, super()._send_,
                                                  data)

    return Probe


async def serve(port, temp_raw, address, delay_ms, strict_unit):
    handler = None
    if delay_ms or strict_unit:
        handler = probe_handler(delay_ms / 1000, strict_unit)
    server = ModbusSerialServer(probe_context(temp_raw, address),
                                framer=ModbusRtuFramer, port=port,
                                baudrate=9600, handler=handler)
    await server.start()
    if server.transport is None:
        raise SystemExit(f"cannot open {port}")
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signo in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signo, stop.set)
    print("ready", flush=True)
    await stop.wait()
    # Cancelling its handler is how this pymodbus stops; it logs that as an
    # error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    await server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("port")
    parser.add_argument("--temp-raw", type=int, default=735)
    parser.add_argument("--addr", type=int, default=1)
    parser.add_argument("--answer-delay-ms", type=int, default=0)
    parser.add_argument("--strict-unit", action="store_true")
    args = parser.parse_args()
    asyncio.run(serve(args.port, args.temp_raw, args.addr,
                      args.answer_delay_ms, args.strict_unit))


if __name__ == "__main__":
    main()
