from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .events import ChatResult


class VexaCoreError(Exception):
    """A failure reported by the library; `last_error` is the library's own text."""

    def __init__(self, message: str, last_error: Optional[str] = None,
                 result: "Optional[ChatResult]" = None) -> None:
        super().__init__(message)
        self.last_error: str = message if last_error is None else last_error
        # The ChatResult of a failed turn, when the error comes from one.
        self.result: "Optional[ChatResult]" = result
