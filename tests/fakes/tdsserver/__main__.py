import os
import sys

if __package__ in (None, ""):
    # Run as `python3 tests/fakes/tdsserver`: make the package importable.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from tdsserver.cli import main
else:
    from .cli import main

sys.exit(main())
