"""The command line shared by the test scripts that CTest runs case by case.

`SCRIPT --list` prints one case name a line, which CTest registers at configure time;
`SCRIPT --bin DIR --make-library PATH [CASE...]` runs the cases against that build.
"""

import argparse
import os
import sys
import unittest


def main(module):
    if sys.argv[1:] == ["--list"]:
        for suite in unittest.defaultTestLoader.loadTestsFromModule(module):
            for case in suite:
                print(case.id().split(".", 1)[1])
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--make-library", required=True)
    arguments, rest = parser.parse_known_args()
    module.BIN = os.path.abspath(arguments.bin)
    module.MAKE_LIBRARY = os.path.abspath(arguments.make_library)
    unittest.main(module=module, argv=[sys.argv[0]] + rest)
