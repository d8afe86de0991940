/* pyconfig.h of 64-bit Windows CPython (3.10 to 3.13), for building extension
 * modules on another machine.  The rest of an interpreter's include folder is
 * the same on every platform, so scripts/wheels_windows.sh copies that of a
 * local CPython of the same version and puts this file in place of its
 * pyconfig.h.
 *
 * Only what the public headers read is here, with the values of the official
 * x64 release builds (the shape of CPython's PC/pyconfig.h): the Win64 data
 * model (long is 4 bytes, wchar_t 2), the interpreter in python3X.dll (so
 * its functions and data are __declspec(dllimport) and PyMODINIT_FUNC is
 * __declspec(dllexport)), Windows threads, no debug or trace-refs build,
 * the global interpreter lock. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !(defined(__x86_64__) || defined(_M_X64))
#error "this pyconfig.h describes 64-bit x86 Windows CPython only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define PLATFORM "win32"
#define PY_SUPPORT_TIER 1

/* The oldest Windows the releases support: 8 (GetCurrentThreadStackLimits). */
#ifndef Py_WINVER
#define Py_WINVER 0x0602
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT Py_WINVER
#endif

/* The interpreter lives in python3X.dll. */
#if !defined(MS_NO_COREDLL) && !defined(Py_NO_ENABLE_SHARED)
#define Py_ENABLE_SHARED 1
#define MS_COREDLL
#endif
#define HAVE_DECLSPEC_DLL

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8
#define LONG_BIT 32
#define WORD_BIT 32
#define HAVE_LARGEFILE_SUPPORT
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define PY_FORMAT_SIZE_T "I"

#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define HAVE_WCHAR_H 1
#define HAVE_USABLE_WCHAR_T
#define HAVE_STDDEF_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_ERRNO_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDARG_PROTOTYPES
#define HAVE_DYNAMIC_LOADING
#define HAVE_COPYSIGN 1
#define HAVE_ROUND 1
#define HAVE_HYPOT 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define HAVE_STRFTIME 1

#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define Py_SOCKET_FD_CAN_BE_GE_FD_SETSIZE

#endif /* Py_CONFIG_H */
