// SearchBlocks is a header template; this unit gives the library a body and checks the header alone.
#include "quarn/core/pool/search_blocks.h"
