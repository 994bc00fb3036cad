from morvane._core import Alpha as Alpha

__all__ = ["Alpha"]
