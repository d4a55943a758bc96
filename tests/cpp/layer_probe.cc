// Compiled only by the layer test, against the circuit layer's include root: the channels layer
// lies above it, so this include must not be found.
#include "channels/channel.h"
