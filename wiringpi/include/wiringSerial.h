// Serial-port calls of the Raspberry Pi GPIO library, as the program uses
// them. This header stands in for the system's wiringSerial.h on machines
// without the library; the declarations follow its published prototypes.
#ifndef KELMOR_STANDIN_WIRINGSERIAL_H
#define KELMOR_STANDIN_WIRINGSERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

int serialOpen(const char *device, const int baud);
void serialClose(const int fd);
void serialFlush(const int fd);
void serialPutchar(const int fd, const unsigned char c);
int serialGetchar(const int fd);
int serialDataAvail(const int fd);

#ifdef __cplusplus
}
#endif

#endif
