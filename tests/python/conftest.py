# The module under test is the one built in $KELM_BUILD_DIR/python; each
# interpreter finds its own file there by its extension suffix.
import os
import pathlib
import sys

_build = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build")
sys.path.insert(0, str(_build / "python"))
