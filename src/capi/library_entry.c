/* The shared library is assembled from the internal archive; this unit only
 * gives the target a source of its own. */
#include "qv_torva_sdk.h"
