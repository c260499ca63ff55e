"""The station program of tools/ on a pseudo-terminal, and what its log says reached the line."""
