// Pin access through the kernel's sysfs GPIO files, independent of the GPIO
// library. Pins are the kernel's GPIO numbers; every operation opens, uses
// and closes one file before it returns, and reports failure only as -1.
#ifndef KELMOR_SYSFS_GPIO_H
#define KELMOR_SYSFS_GPIO_H

// Export and unexport take pins of at most three characters ("-99" to
// "999"); the kernel's own refusal of a number is not detected.
int SYSFS_GPIO_Export(int Pin);
int SYSFS_GPIO_Unexport(int Pin);
// Dir 0 makes the pin an input, any other value an output.
int SYSFS_GPIO_Direction(int Pin, int Dir);
// The level read (0 or 1), or -1.
int SYSFS_GPIO_Read(int Pin);
// Value 0 drives the pin low, any other value high.
int SYSFS_GPIO_Write(int Pin, int value);

#endif
