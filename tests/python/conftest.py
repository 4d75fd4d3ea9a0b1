# The module under test is the one built in $KELM_BUILD_DIR/python; each
# interpreter finds its own file there by its extension suffix. Beside it,
# $KELM_BUILD_DIR/python_testing holds _kelm_testing, the test-only module
# that runs small operations through the bridge and renders sample records.
import os
import pathlib
import sys

_build = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build")
sys.path.insert(0, str(_build / "python"))
sys.path.insert(0, str(_build / "python_testing"))

# The local network (localnet/), one for the whole run; tests that change
# its replies or faults undo them.
sys.path.append(str(pathlib.Path(__file__).resolve().parents[2]))
from localnet.testing import localnet_fixture  # noqa: E402

localnet = localnet_fixture()
