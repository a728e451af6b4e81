/* The public header must compile as strict C99. */
#include "qv_torva_sdk.h"

int header_c99_hardware_type_size(void) { return (int)sizeof(HardwareType); }
