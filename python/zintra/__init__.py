"""Robot-programming support for small wheeled robots."""
