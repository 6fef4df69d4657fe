"""Storage and retrieval core for the context data of AI agents."""
