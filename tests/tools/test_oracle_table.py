"""The committed kernel oracle rows are what tools/make_tf_oracle.py makes from the program's
table of forms (src/common/forms.h): a row, a stage or a kernel changed in the table without the
rows made again fails here."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class OracleRowsMatchTheTable(unittest.TestCase):
    def test_rows_are_made_from_the_table(self):
        script = os.path.join(ROOT, "tools", "make_tf_oracle.py")
        made = subprocess.run([sys.executable, "-B", script], check=True, capture_output=True,
                              text=True).stdout
        with open(os.path.join(ROOT, "tests", "tf_barrett96_gs", "tf_oracle.inc"),
                  encoding="utf-8") as fh:
            committed = fh.read()
        self.assertTrue(made == committed,
                        "tests/tf_barrett96_gs/tf_oracle.inc is not what tools/make_tf_oracle.py "
                        "makes from src/common/forms.h: run it again")


if __name__ == "__main__":
    unittest.main()
