"""NIVRA: Modern Quantum Chemistry Library"""

from ._nivra import *  # noqa: F401,F403
from ._nivra import __doc__  # noqa: F401
