/*
 * Zeroes memory with explicit_bzero, skipping the call for a null pointer or zero length.
 */
#include "transport/core/crypto/secret.h"

#include <cstring>

namespace tovanik::transport::crypto {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace tovanik::transport::crypto
