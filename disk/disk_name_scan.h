// Reading a device name followed by a partition number, shared by the disk
// layer's two families of partition rules.
#pragma once

enum class TOVADiskNameForm {
    P,      // "<name>p<number>": the name runs up to the first 'p'
    Digit,  // "<name><number>": the name runs up to the first digit 1 to 9
};

// Reads text as a name (into buf, size bytes) and a number as the form says.
// The count of items read as sscanf gives it: -1 or 0 nothing, 1 the name
// alone, 2 both. A name that does not fit buf is refused: -1.
int TOVADiskNameScan(const char *text, TOVADiskNameForm form, char *buf, int size, int *number);
