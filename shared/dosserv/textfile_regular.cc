/*
 * Opens through DosOpenRegular into a reset reader; close a used reader first.
 */
#include "dosserv_safe.h"
#include "textfile.h"

int16_t TextOpenRegular(const std::string& name, DosShare share, TextReader& reader) {
  reader = TextReader{};
  return DosOpenRegular(name, DosAccess::kRead, share, reader.handle);
}
