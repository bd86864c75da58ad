// The service manager's notification protocol: one datagram a message to
// the AF_UNIX socket that NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading "@"). Without NOTIFY_SOCKET every call does nothing.
#ifndef KELMOR_NOTIFY_H
#define KELMOR_NOTIFY_H

// Reads NOTIFY_SOCKET and opens the socket that the messages leave by; an
// address that does not fit, or a socket that cannot be had, leaves the
// notifications off. Call it again to forget an earlier socket.
void NOTIFY_init(void);
// Sends "KEY=VALUE" lines in one datagram, or drops them when they cannot go
// at once; never waits. Async-signal-safe.
void NOTIFY_send(const char *message);

#endif
