"""Run at start-up by the Windows test interpreters under wine
(scripts/wheels_windows.sh puts it into their site-packages).

wine 8 leaves KERNEL32's CopyFile2 unimplemented, and a call to it ends the
process; shutil.copy2 calls it from CPython 3.12 on when _winapi has it.
Without it, shutil copies the contents and then the metadata, as it does
where CopyFile2 is missing or fails.
"""
try:
    import _winapi
except ImportError:
    pass
else:
    if hasattr(_winapi, "CopyFile2"):
        del _winapi.CopyFile2
