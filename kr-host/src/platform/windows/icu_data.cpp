// The static ICU of the Windows build has no data of its own: before main, and before any other static
// initializer, this hands it the package of the data items the program uses (built and embedded by
// scripts/build-windows-deps). Every Windows executable links it through the ICU target.
#include <unicode/udata.h>

#include <cstdlib>

extern const unsigned char kr_icu_data[];

extern "C" __attribute__((constructor(101))) void kr_icu_data_startup() {
  UErrorCode status = U_ZERO_ERROR;
  udata_setCommonData(kr_icu_data, &status);
  if (U_FAILURE(status)) std::abort();
}
