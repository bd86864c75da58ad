/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The trace event of the emulated SC16IS752: one per character on a
 * channel's wire, with its start bit and last stop bit (ktime_get, as the
 * "mono" trace clock) and whether it went through whole.
 */
#undef TRACE_SYSTEM
#define TRACE_SYSTEM sc16is752

#if !defined(SC16IS752_TRACE_H) || defined(TRACE_HEADER_MULTI_READ)
#define SC16IS752_TRACE_H

#include <linux/tracepoint.h>

/* The kernel's layout of a trace event. */
/* clang-format off */
TRACE_EVENT(sc16is752_char,
	TP_PROTO(int channel, bool transmitted, u8 byte, s64 start_ns,
		 s64 end_ns, bool whole),
	TP_ARGS(channel, transmitted, byte, start_ns, end_ns, whole),
	TP_STRUCT__entry(
		__field(int, channel)
		__field(bool, transmitted)
		__field(u8, byte)
		__field(s64, start_ns)
		__field(s64, end_ns)
		__field(bool, whole)
	),
	TP_fast_assign(
		__entry->channel = channel;
		__entry->transmitted = transmitted;
		__entry->byte = byte;
		__entry->start_ns = start_ns;
		__entry->end_ns = end_ns;
		__entry->whole = whole;
	),
	TP_printk("channel=%c %s byte=%02x start=%lld end=%lld %s",
		  'A' + __entry->channel, __entry->transmitted ? "tx" : "rx",
		  __entry->byte, __entry->start_ns, __entry->end_ns,
		  __entry->whole ? "whole" :
		  (__entry->transmitted ? "cut" : "lost"))
);
/* clang-format on */

#endif

#undef TRACE_INCLUDE_PATH
#define TRACE_INCLUDE_PATH .
#undef TRACE_INCLUDE_FILE
#define TRACE_INCLUDE_FILE sc16is752_trace
#include <trace/define_trace.h>
