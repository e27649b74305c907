#!/usr/bin/env python3
"""The configuration library through ctypes, as a configuration program
written in another language calls it.

Usage: quillet_ctypes_test.py LIBQUILLET ENGINE_OF_ANOTHER_VERSION
"""
import ctypes
import os
import shutil
import sys
import tempfile


def bind(lib):
    for name in ("InitApi", "DoneApi", "LoadParams", "SaveParams", "IsServiceInstalled", "IsServiceStopped",
                 "StartServiceAsync", "StopServiceAsync", "RestartServiceAsync", "DebugApi"):
        f = getattr(lib, name)
        f.argtypes = []
        f.restype = ctypes.c_bool
    for name in ("AddArchive", "DelArchive", "AddCdr", "DelCdr"):
        f = getattr(lib, name)
        f.argtypes = [ctypes.c_char_p]
        f.restype = ctypes.c_bool
    lib.GetValue.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.GetValue.restype = ctypes.c_char_p
    lib.SetValue.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.SetValue.restype = ctypes.c_bool
    lib.GetServiceLogOn.argtypes = []
    lib.GetServiceLogOn.restype = ctypes.c_char_p
    lib.SetServiceLogOn.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SetServiceLogOn.restype = ctypes.c_bool


def check(what, got, expected):
    if got != expected:
        raise AssertionError(f"{what}: got {got!r}, expected {expected!r}")


def main():
    library, other_engine = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="quillet-ctypes-")
    try:
        # The interpreter's own folder is a system folder: the settings go
        # to a private one.
        os.environ["QUILLET_PROGRAM_DIR"] = work
        os.environ["SORVALD_KEY_DIR"] = os.path.join(work, "keys")
        os.environ["VIZ_SCM_ROOT"] = os.path.join(work, "scm")
        shutil.copyfile(other_engine, os.path.join(work, "libVelmora.so"))
        lib = ctypes.CDLL(library)
        bind(lib)
        P, F = b"params", b"flags"

        check("InitApi", lib.InitApi(), True)
        check("second InitApi", lib.InitApi(), False)
        check("null key", lib.GetValue(None, P), b"")
        check("flag before load", lib.GetValue(b"update-ui", F), b"false")
        check("LoadParams", lib.LoadParams(), True)
        check("flag after load", lib.GetValue(b"update-ui", F), b"true")
        check("default", lib.GetValue(b"db_interface", P), b"sqlite")
        check("unknown key", lib.GetValue(b"nothing", P), None)
        check("AddArchive", lib.AddArchive(b"10.3.3.3"), True)
        check("AddCdr", lib.AddCdr(b"10.3.3.3"), True)
        check("set entry key", lib.SetValue(b"10.3.3.3:storage_root", b"/rec", P), True)
        check("set read-only", lib.SetValue(b"qv_url", b"x", P), False)
        check("set wrong domain", lib.SetValue(b"db_path", b"/x", b"Params"), False)
        # A null value is the empty text, which no boolean is.
        check("set null value", lib.SetValue(b"use_mp3", None, P), False)
        check("reason", lib.GetValue(b"", b"error"), b"use_mp3 takes true or false")
        check("master", lib.GetValue(b"master_qv_url", P), b"10.3.3.3")
        check("cdr alias", lib.SetValue(b"10.3.3.3:qv_cdr_username", b"reader", P), True)
        check("cdr alias read", lib.GetValue(b"10.3.3.3:cdr_name", P), b"reader")
        check("SaveParams", lib.SaveParams(), True)
        check("DoneApi", lib.DoneApi(), True)
        check("settings file", os.path.exists(os.path.join(work, "config.bini")), True)

        check("InitApi again", lib.InitApi(), True)
        check("fresh context", lib.GetValue(b"qv_list", P), b"")
        check("LoadParams again", lib.LoadParams(), True)
        check("list", lib.GetValue(b"qv_list", P), b"10.3.3.3;")
        check("entry key", lib.GetValue(b"10.3.3.3:storage_root", P), b"/rec")
        check("cdr key", lib.GetValue(b"10.3.3.3:qv_cdr_username", P), b"reader")
        # No service installed in a private service-control root, and no
        # service port: every question has its empty answer.
        check("installed", lib.IsServiceInstalled(), False)
        check("stopped", lib.IsServiceStopped(), False)
        check("log-on", lib.GetServiceLogOn(), None)
        check("set log-on", lib.SetServiceLogOn(b"nobody", b"x"), False)
        check("status", lib.GetValue(b"service", b"status"), None)
        check("self test in a session", lib.DebugApi(), True)
        check("session kept", lib.GetValue(b"qv_list", P), b"10.3.3.3;")
        check("DelArchive", lib.DelArchive(b"10.3.3.3"), True)
        check("list after delete", lib.GetValue(b"qv_list", P), b"")
        check("DoneApi again", lib.DoneApi(), True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("quillet ctypes: ok")


if __name__ == "__main__":
    main()
