// GPIO and timing calls of the Raspberry Pi GPIO library, as the program uses
// them. This header stands in for the system's wiringPi.h on machines without
// the library; the declarations follow its published prototypes.
#ifndef KELMOR_STANDIN_WIRINGPI_H
#define KELMOR_STANDIN_WIRINGPI_H

#ifdef __cplusplus
extern "C" {
#endif

// The stand-in numbers pins by BCM after either setup.
int wiringPiSetup(void);
int wiringPiSetupGpio(void);
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void delay(unsigned int howLong);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
