// The watch subscriptions of one shared index live with the watching code; the picker holds the registry.
#pragma once

#include "quarn/core/watch/watch.h"
