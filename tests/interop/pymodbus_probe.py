#!/usr/bin/python3
"""Plays the KELMOR probe with pymodbus' own Modbus RTU serial server.

Serves holding register 0x0000 (raw temperature) and 0x000F (unit address)
on the serial port given, answering every unit id from one register map, so
that an address written to 0x000F is what the next address query returns.
With --answer-delay-ms, each answer goes out that long after its request,
and later requests are taken and answered meanwhile, each on its own time:
a probe that answers late. With --strict-unit, only requests to unit 0xFF
and to the address that 0x000F holds are answered, as a real probe's. Prints
"ready" once the port is open; stops on SIGTERM or SIGINT. Runs on pymodbus
3.0 (Debian 12) and 3.8 (Debian 13).
"""
import argparse
import asyncio
import logging
import signal

from pymodbus.datastore import (ModbusSequentialDataBlock,
                                ModbusServerContext, ModbusSlaveContext)

try:  # pymodbus 3.7 and later
    from pymodbus import FramerType
    from pymodbus.server import ModbusSerialServer
    from pymodbus.server.requesthandler import ServerRequestHandler
    import serial  # noqa: F401  its serial transport's pyserial
    NEW_API = True
except ImportError:  # pymodbus 3.0
    from pymodbus.server.async_io import (ModbusSerialServer,
                                         ModbusSingleRequestHandler)
    from pymodbus.transaction import ModbusRtuFramer
    import serial_asyncio  # noqa: F401  its serial transport
    NEW_API = False

TEMPERATURE = 0x0000
ADDRESS = 0x000F
QUERY_UNIT = 0xFF
READ_HOLDING = 3
# The newer datastore keeps register N at block offset N + 1; the older one
# takes the wire's numbers with zero_mode.
OFFSET = 1 if NEW_API else 0


def probe_context(temp_raw, address):
    registers = ModbusSequentialDataBlock(0, [0] * (ADDRESS + 1 + OFFSET))
    registers.setValues(TEMPERATURE + OFFSET, [temp_raw])
    registers.setValues(ADDRESS + OFFSET, [address])
    if NEW_API:
        probe = ModbusSlaveContext(hr=registers)
    else:
        probe = ModbusSlaveContext(hr=registers, zero_mode=True)
    return ModbusServerContext(slaves=probe, single=True)


def answers(context, unit, strict_unit):
    """Whether the probe answers a request to unit."""
    own = context[unit].getValues(READ_HOLDING, ADDRESS, 1)[0]
    return not strict_unit or unit in (QUERY_UNIT, own)


def hold_back(send, delay_s):
    """send, its call held back by delay_s on the running loop."""

    def late(*args):
        asyncio.get_running_loop().call_later(delay_s, send, *args)

    return late


def old_probe_handler(delay_s, strict_unit):
    """pymodbus 3.0's serial handler, as the probe."""

    class Probe(ModbusSingleRequestHandler):
        def execute(self, request, *addr):
            if answers(self.server.context, request.unit_id, strict_unit):
                super().execute(request, *addr)

        def _send_(self, data):
            hold_back(super()._send_, delay_s)(data)

    return Probe


def patch_new_handler(delay_s, strict_unit):
    """pymodbus 3.8's one handler class, as the probe (it takes no other)."""
    handle = ServerRequestHandler.handle_request

    async def handle_request(self):
        if self.last_pdu and not answers(self.server.context,
                                         self.last_pdu.dev_id, strict_unit):
            return
        await handle(self)

    ServerRequestHandler.handle_request = handle_request
    if delay_s:
        ServerRequestHandler.server_send = hold_back(
            ServerRequestHandler.server_send, delay_s)


async def start_server(context, port, delay_s, strict_unit):
    """The serial server on port, started; None when the port did not open."""
    if NEW_API:
        patch_new_handler(delay_s, strict_unit)
        server = ModbusSerialServer(context, framer=FramerType.RTU,
                                    port=port, baudrate=9600)
        await server.serve_forever(background=True)
    else:
        handler = None
        if delay_s or strict_unit:
            handler = old_probe_handler(delay_s, strict_unit)
        server = ModbusSerialServer(context, framer=ModbusRtuFramer,
                                    port=port, baudrate=9600,
                                    handler=handler)
        await server.start()
    return server if server.transport is not None else None


async def serve(port, temp_raw, address, delay_ms, strict_unit):
    server = await start_server(probe_context(temp_raw, address), port,
                                delay_ms / 1000, strict_unit)
    if server is None:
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
