"""Client of a nanopore basecalling service: reads in as dicts with NumPy signals, called reads
out as dicts. The package installed by pip; the compiled module is ferrypy.ferrypy and
everything it offers is here."""

from .ferrypy import *  # noqa: F401,F403
from .ferrypy import AlignResults, Readferry  # noqa: F401
