"""Stand-in for the fuzzy-matching module."""
from . import fuzz  # noqa: F401
