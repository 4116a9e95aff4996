"""NIVRA: Modern Quantum Chemistry Library"""

from ._nivra import *  # noqa: F401,F403
from ._nivra import __doc__  # noqa: F401
from ._version import __version__ as __version__  # noqa: F401
