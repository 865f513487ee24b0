// Reading the hexadecimal dumps that the drive tools print.
#pragma once

// The hexadecimal number at *cursor (blanks first, as "%x" reads it) up to
// limit, the cursor moved past it; one that does not fit is no number, so a
// garbled field is never taken for a large value.
bool TOVADiskDumpHexScan(const char **cursor, unsigned long limit, unsigned long *value);
