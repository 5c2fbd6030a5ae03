"""Python scripts run in a child process whose address space is capped.

For calls whose failure mode is the death or the unbounded growth of the process: in a child the
fault fails one test instead of the test run, and the cap turns a runaway allocation into a
MemoryError (or a dead child) instead of a machine out of memory. The cap is set relative to what
the child has mapped at its start, so it holds also under AddressSanitizer, whose shadow memory
is mapped before the script runs.
"""

import subprocess
import sys
import textwrap

# Bytes the child may map beyond what it had mapped when the script started.
HEADROOM = 4 << 30

_PRELUDE = """\
import re as _re, resource as _resource
with open("/proc/self/status") as _status:
    _mapped = int(_re.search(r"VmSize:\\s+(\\d+) kB", _status.read()).group(1)) * 1024
_resource.setrlimit(_resource.RLIMIT_AS, (_mapped + {headroom}, _mapped + {headroom}))
"""


def run_capped(script, *args, timeout=120, headroom=HEADROOM):
    """Runs `script` (dedented) with `args` as sys.argv[1:] in a capped child interpreter that
    may map `headroom` more bytes, and returns the completed process (text output captured)."""
    code = _PRELUDE.format(headroom=headroom) + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout)
