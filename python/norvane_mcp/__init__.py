"""Storage and retrieval core for the context data of AI agents."""
__version__ = "0.1.0"
