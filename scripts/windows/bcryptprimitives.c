/* bcryptprimitives.dll with the one function Rust's standard library takes
 * from it, ProcessPrng (mypy's parser, ast_serialize, is written in Rust).
 * Windows 10 has the DLL; wine 8 has not, so scripts/wheels_windows.sh builds
 * this one beside the test interpreter when wine lacks it.  It draws from the
 * system's generator, as the real one does, and like it never fails. */
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
