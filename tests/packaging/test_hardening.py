"""The hardening of a release binary, read from the file itself with binutils.

Linux (ELF): immediate binding and a read-only relocation segment, a position-independent
executable, the stack protector, fortified C library calls, stack-clash probes and the
control-flow entry markers of x86 CET in the code.
Windows (PE): ASLR with high-entropy addresses and DEP in the header, the stack protector
linked in, and nothing but Windows system DLLs imported (libssp linked statically).
Both: none of the test doubles of tests/support (the in-memory event log, its record-file
parser) linked in.

Usage: test_hardening.py --binary <file> --format elf|pe [--objdump <objdump>] [--nm <nm>]
"""

import argparse
import re
import subprocess
import sys
import unittest

ARGS = None

# Every DLL the .exe may import: Windows' own, never a MinGW runtime (libssp-0, libstdc++-6,
# libgcc_s_seh-1, libwinpthread-1).
WINDOWS_DLLS = {
    "advapi32.dll", "dnsapi.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll", "pdh.dll",
    "psapi.dll", "shell32.dll", "user32.dll", "ws2_32.dll", "wevtapi.dll", "secur32.dll", "crypt32.dll",
    "bcrypt.dll", "ole32.dll", "oleaut32.dll", "wtsapi32.dll", "netapi32.dll", "version.dll",
}


# Names the test doubles' symbols carry; the product's own code has none of them.
DOUBLE_SYMBOLS = re.compile(r"memory_eventlog\w*|install_eventlog_file_source|make_eventlog_record|"
                            r"eventlog_record_spec_t|fake_pdh|memory_event_channel_source|memory_channels\w*|"
                            r"apply_channel_test_line|reset_memory_channels")


def run(*args):
    r = subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stdout[-2000:]))
    return r.stdout


class NoTestDoubles:
    def test_no_test_double_linked_in(self):
        symbols = run(ARGS.nm, "-C", ARGS.binary)
        # The symbol table is there to be read: an entry function of the agent is in it.
        self.assertIn("run_agent_entry", symbols)
        self.assertEqual([], sorted(set(DOUBLE_SYMBOLS.findall(symbols))))


class Elf(unittest.TestCase, NoTestDoubles):
    def test_relro_and_immediate_binding(self):
        dynamic = run("readelf", "-dW", ARGS.binary)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW", dynamic)
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic)
        self.assertIn("GNU_RELRO", run("readelf", "-lW", ARGS.binary))

    def test_position_independent_executable(self):
        self.assertRegex(run("readelf", "-hW", ARGS.binary), r"Type:\s+DYN \(Position-Independent Executable")

    def test_stack_protector_and_fortified_calls(self):
        imports = set(re.findall(r"\b(__stack_chk_fail|__\w+_chk)\b", run("readelf", "--dyn-syms", "-W", ARGS.binary)))
        self.assertIn("__stack_chk_fail", imports)
        self.assertTrue(imports - {"__stack_chk_fail"}, "no fortified C library call: %s" % sorted(imports))

    def test_stack_clash_probes_and_cet_markers(self):
        code = run(ARGS.objdump, "-d", "--no-show-raw-insn", ARGS.binary)
        # A frame of a page or more is touched page by page as it grows.
        self.assertTrue(re.search(r"orq? +\$0x0,\(%rsp\)", code), "no stack-clash probe in the code")
        # Functions of ours start with an indirect-branch landing pad (the compiler leaves it out
        # only where no address is taken, and a function's cold part is no entry).
        functions = re.findall(r"^[0-9a-f]+ <([^>]+)>:\n\s*[0-9a-f]+:\s*(\S+)", code, re.M)
        ours = [(name, first) for name, first in functions
                if ("vlk" in name or "agent" in name) and not name.endswith(".cold") and "@" not in name]
        self.assertGreater(len(ours), 50, "too few functions of the agent found")
        marked = [name for name, first in ours if first == "endbr64"]
        self.assertGreater(len(marked), len(ours) * 3 // 4,
                           "%d of %d functions start with endbr64" % (len(marked), len(ours)))


class Pe(unittest.TestCase, NoTestDoubles):
    def test_aslr_high_entropy_and_dep(self):
        header = run(ARGS.objdump, "-p", ARGS.binary)
        characteristics = header.split("DllCharacteristics", 1)[1].split("SizeOfStackReserve", 1)[0]
        for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
            self.assertIn(flag, characteristics, header[:3000])

    def test_only_windows_system_dlls(self):
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", run(ARGS.objdump, "-p", ARGS.binary))}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(dlls - WINDOWS_DLLS, set())

    def test_stack_protector_linked_in(self):
        symbols = run(ARGS.nm, ARGS.binary)
        self.assertTrue(re.search(r" T __stack_chk_fail\n", symbols), "__stack_chk_fail is not linked in")
        # Functions of ours read the guard: the protector is compiled in, not only linked.
        calls = re.findall(r"call +\S+ <__stack_chk_fail>", run(ARGS.objdump, "-d", "--no-show-raw-insn", ARGS.binary))
        self.assertGreater(len(calls), 50)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--format", choices=("elf", "pe"), required=True)
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--nm", default="nm")
    ARGS, rest = parser.parse_known_args()
    suite = unittest.TestLoader().loadTestsFromTestCase(Elf if ARGS.format == "elf" else Pe)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
