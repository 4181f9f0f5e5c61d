"""The demo world and its launcher: the world the README's run command serves."""
