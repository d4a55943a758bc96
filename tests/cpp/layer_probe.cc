// Compiled only by the layer test, against the circuit layer's include root. A header of a layer
// below is found; the channels layer lies above, so its header must not be.
#include "channels/channel.h"
#include "common/error.h"
