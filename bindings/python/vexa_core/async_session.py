"""AsyncSession: the Session for asyncio programs.

A turn is one blocking library call, so it runs on a thread of its own; its
events cross to the event loop with call_soon_threadsafe and wait in an
asyncio.Queue. The library's callbacks therefore never run on the loop and
never wait for it, except an `async def` tool or confirmation hook: its
library thread hands the coroutine to the loop and waits for its result,
which is safe because no turn ever runs on the loop's thread.
"""

import asyncio
import concurrent.futures
import functools
import logging
import weakref
from typing import (Any, Awaitable, Callable, Dict, List, Optional, Sequence, Set, TypeVar, Union,
                    overload)

from ._errors import VexaCoreError
from .events import ChatResult, Event
from .session import (F, Messages, Session, ToolLike, _conclude, _End, _failed_turn, _in_async_callback, _Item,
                      _Turn, _Worker)
from .tools import Tool

log = logging.getLogger("vexa_core")

T = TypeVar("T")

# How often a cancelled turn is asked again to stop while it has not ended,
# and how often a library thread waiting for an async tool looks whether its
# turn was cancelled.
_POLL_S = 0.05


class _LoopTurn:
    """One running turn as the event loop sees it. Holds neither the stream
    nor the session, so a stream dropped by its host is freed at once."""

    def __init__(self, loop: asyncio.AbstractEventLoop, finished: Callable[["_LoopTurn"], None]) -> None:
        self.loop = loop
        self.queue: "asyncio.Queue[_Item]" = asyncio.Queue()
        self.done: "asyncio.Future[_End]" = loop.create_future()
        self.worker: Optional[_Worker] = None
        self._finished = finished

    def sink(self, item: _Item) -> None:
        """Called on the library's threads: never waits for the loop."""
        try:
            self.loop.call_soon_threadsafe(self._push, item)
        except RuntimeError:  # the loop is closed; nobody reads the turn any more
            pass

    def _push(self, item: _Item) -> None:
        self.queue.put_nowait(item)
        if isinstance(item, _End) and not self.done.done():
            self.done.set_result(item)
            self._finished(self)


class AsyncTurnStream:
    """Async iterator over the events of one turn.

    The turn starts on the first `async for` step. Cancelling the task that
    iterates cancels the turn and waits (promptly) for it to end, so the
    session is free for the next turn; so do `aclose()`, leaving an
    `async with` block, and dropping the stream before its end. After the
    last event `result` holds the ChatResult.
    """

    def __init__(self, owner: "AsyncSession", text: str, options: Dict[str, Any],
                 on_event: Optional[Callable[[Event], None]] = None) -> None:
        self._owner = owner
        self._running: Optional[_LoopTurn] = None
        self._finished = False
        self._on_event = on_event
        self.result = ChatResult()
        # Built now, so a wrong option raises here, like Session.stream.
        self._turn: Optional[_Turn] = _Turn(text, options)

    def __aiter__(self) -> "AsyncTurnStream":
        return self

    async def __anext__(self) -> Event:
        if self._finished:
            raise StopAsyncIteration
        running = self._running or await self._start()
        try:
            item = await running.queue.get()
        except asyncio.CancelledError:
            await self._stop()
            raise
        if isinstance(item, _End):
            self._finish(item)
            raise StopAsyncIteration
        self.result.add(item)
        if self._on_event is not None:
            self._on_event(item)
        return item

    async def _start(self) -> _LoopTurn:
        turn = self._turn
        if turn is None:
            raise VexaCoreError("the stream is closed")
        running = await self._owner._begin(turn)
        self._running, self._turn = running, None
        return running

    async def _stop(self) -> None:
        running = self._running
        if running is None or self._finished:
            return
        # Shielded: a second cancellation of the host's task must not leave
        # the turn running with the session taken.
        stopping = asyncio.ensure_future(self._owner._stop(running))
        end = await asyncio.shield(stopping)
        while not running.queue.empty():
            item = running.queue.get_nowait()
            if not isinstance(item, _End):
                self.result.add(item)
        self._finish(end)

    def _finish(self, end: _End) -> None:
        if self._finished:
            return
        self._finished = True
        _conclude(self.result, end)

    def cancel(self) -> None:
        """Asks the turn to stop; the remaining events still arrive."""
        if self._running is not None and not self._finished:
            self._owner.cancel()

    async def aclose(self) -> None:
        """Cancels the turn if it still runs and waits for it to end."""
        if self._running is None:
            self._turn = None
            self._finished = True
            return
        await self._stop()

    async def __aenter__(self) -> "AsyncTurnStream":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        running = self._running
        if running is not None and not self._finished and not running.done.done():
            try:
                running.loop.call_soon_threadsafe(self._owner._stop_in_background, running)
            except RuntimeError:  # the loop is closed
                pass


class AsyncSession:
    """One agent session for asyncio programs.

        async with AsyncSession(base_dir="/path/to/data") as s:
            async for event in s.stream("Hello"):
                ...

    Turns of one session run one after another (a second waits for the
    first); several sessions run turns at the same time. Tools may be
    `async def` functions: they run on this session's event loop while the
    turn waits for them. Plain functions run on the library's thread. The rest
    of the Session API is on `session`; its calls wait for a running turn, so
    make them between turns or through `asyncio.to_thread`.
    """

    def __init__(self, base_dir: Optional[str] = None, config_path: Optional[str] = None,
                 policy: int = 0, on_event: Optional[Callable[[Event], None]] = None) -> None:
        # The callbacks given to the Session hold this box, not the AsyncSession.
        self._loop_box: List[Optional[asyncio.AbstractEventLoop]] = [None]
        background = _loop_caller(self._loop_box, on_event) if on_event is not None else None
        self._session = Session(base_dir=base_dir, config_path=config_path, policy=policy, on_event=background)
        self._session._awaiter[0] = _loop_awaiter(self._loop_box, weakref.ref(self._session),
                                                  self._session._token)
        self._lock: Optional[asyncio.Lock] = None
        self._running: Optional[_LoopTurn] = None
        self._background: Set["asyncio.Task[_End]"] = set()

    @property
    def session(self) -> Session:
        """The underlying Session, for the calls this class does not wrap."""
        return self._session

    @property
    def init_warning(self) -> str:
        return self._session.init_warning

    # ---- lifecycle -------------------------------------------------------

    async def initialize(self) -> "AsyncSession":
        """Loads the configuration and starts the agent, off the event loop."""
        self._bind()
        await self._in_thread(self._session.initialize)
        return self

    async def aclose(self) -> None:
        """Cancels a running turn, waits for it, then shuts down and releases
        the handle. Repeating it is harmless."""
        self._session._refuse_in_callback("aclose")
        if self._running is not None:
            await self._stop(self._running)
        if self._session._handle:
            await self._in_thread(self._session.close)

    async def __aenter__(self) -> "AsyncSession":
        try:
            return await self.initialize()
        except BaseException:
            await self.aclose()
            raise

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def _bind(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        self._loop_box[0] = loop
        return loop

    async def _in_thread(self, function: Callable[..., T], *args: Any) -> T:
        loop = self._bind()
        return await loop.run_in_executor(None, functools.partial(function, *args))

    # ---- turns -----------------------------------------------------------

    def stream(self, text: str, on_event: Optional[Callable[[Event], None]] = None,
               **options: Any) -> AsyncTurnStream:
        """The events of a turn, for `async for`; the options are Session.stream's.
        A failed turn is no exception here: it ends with an Error event and
        `result.success` false."""
        self._session._h(what="stream")
        return AsyncTurnStream(self, text, options, on_event)

    async def chat(self, text: str, on_event: Optional[Callable[[Event], None]] = None,
                   **options: Any) -> ChatResult:
        """Runs a turn and returns its result; a failed or cancelled turn raises
        VexaCoreError with the result attached."""
        async with self.stream(text, on_event=on_event, **options) as turn:
            async for _ in turn:
                pass
        if not turn.result.success:
            raise _failed_turn(turn.result)
        return turn.result

    async def oneshot(self, messages: Messages,
                      options: Optional[Union[str, Dict[str, Any]]] = None) -> Dict[str, Any]:
        """One model call outside the conversation, off the event loop."""
        return await self._in_thread(self._session.oneshot, messages, options)

    def cancel(self) -> None:
        """Asks the running turn to stop; never waits."""
        self._session.cancel()

    async def _begin(self, turn: _Turn) -> _LoopTurn:
        self._session._refuse_in_callback("stream")
        loop = self._bind()
        if self._lock is None:
            self._lock = asyncio.Lock()
        lock = self._lock
        await lock.acquire()
        try:
            self._session._h(what="stream")
            running = _LoopTurn(loop, self._ended)
            worker = _Worker(self._session, turn, sink=running.sink)
            running.worker = worker
            self._session._workers.add(worker)
            self._running = running
            worker.thread.start()
        except BaseException:
            self._running = None
            lock.release()
            raise
        return running

    def _ended(self, running: _LoopTurn) -> None:
        # On the loop, as soon as the library call has returned, whether or
        # not anyone still reads the stream: the next turn may start.
        if running.worker is not None:
            self._session._workers.discard(running.worker)
        if self._running is running:
            self._running = None
        if self._lock is not None and self._lock.locked():
            self._lock.release()

    async def _stop(self, running: _LoopTurn) -> _End:
        # Repeated until the turn ends: a cancel that lands before the turn
        # has started is cleared by the turn's start.
        while not running.done.done():
            if self._session._handle:
                self._session._lib.vexa_core_cancel(self._session._handle)
            await asyncio.wait({running.done}, timeout=_POLL_S)
        return running.done.result()

    def _stop_in_background(self, running: _LoopTurn) -> None:
        task = asyncio.ensure_future(self._stop(running))
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    # ---- tools -----------------------------------------------------------

    def _refuse_during_turn(self, what: str) -> None:
        # These wait for the library's session, which the running turn holds;
        # on the loop that would stall every task, and with an async tool
        # waiting for the loop it would never end.
        if self._running is not None:
            raise VexaCoreError("%s cannot be called while a turn of this AsyncSession runs: it would wait for "
                                "the turn on the event loop (call it between turns)" % what)

    @overload
    def register_tool(self, function: None = None, *, name: Optional[str] = None,
                      description: Optional[str] = None, parameters: Optional[Dict[str, Any]] = None,
                      keywords: Optional[Sequence[str]] = None) -> Callable[[F], F]: ...

    @overload
    def register_tool(self, function: ToolLike, *, name: Optional[str] = None,
                      description: Optional[str] = None, parameters: Optional[Dict[str, Any]] = None,
                      keywords: Optional[Sequence[str]] = None) -> ToolLike: ...

    def register_tool(self, function: Union[Callable[..., Any], Tool, None] = None, *, name: Optional[str] = None,
                      description: Optional[str] = None, parameters: Optional[Dict[str, Any]] = None,
                      keywords: Optional[Sequence[str]] = None) -> Any:
        """Session.register_tool; an `async def` function runs on this
        session's event loop, and the turn waits for it."""
        if function is None:
            def decorate(f: F) -> F:
                self.register_tool(f, name=name, description=description, parameters=parameters,
                                   keywords=keywords)
                return f
            return decorate
        self._refuse_during_turn("register_tool")
        self._session.register_tool(Tool.of(function, name=name, description=description, parameters=parameters,
                                            keywords=keywords))
        return function

    def unregister_tool(self, name: str) -> bool:
        self._refuse_during_turn("unregister_tool")
        return self._session.unregister_tool(name)

    def set_confirm(self, confirm: Optional[Callable[[str, Any], Union[bool, Awaitable[bool]]]]) -> None:
        """Session.set_confirm; an async hook runs on this session's event loop."""
        self._refuse_during_turn("set_confirm")
        self._session.set_confirm(confirm)


def _loop_caller(loop_box: List[Optional[asyncio.AbstractEventLoop]],
                 on_event: Callable[[Event], None]) -> Callable[[Event], None]:
    """Hands events from outside turns to `on_event` on the session's loop."""
    def forward(event: Event) -> None:
        loop = loop_box[0]
        if loop is None or loop.is_closed():
            log.info("%s: %s", type(event).__name__, event.text)
            return
        try:
            loop.call_soon_threadsafe(on_event, event)
        except RuntimeError:  # closed meanwhile
            pass
    return forward


def _loop_awaiter(loop_box: List[Optional[asyncio.AbstractEventLoop]], session: "weakref.ref[Session]",
                  token: object) -> Callable[[Awaitable[Any]], Any]:
    """Awaits a tool's or hook's awaitable on the session's loop, from a
    library thread, and stops waiting when the turn is cancelled."""
    def await_on_loop(awaitable: Awaitable[Any]) -> Any:
        loop = loop_box[0]
        if loop is None or loop.is_closed():
            _close(awaitable)
            raise VexaCoreError("the event loop of the AsyncSession is not running")
        try:
            running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is loop:
            _close(awaitable)
            raise VexaCoreError("an async tool cannot be awaited on its own event loop's thread")

        async def run() -> Any:
            # Marks the task as a callback of this session, so the calls that
            # would wait for the turn are refused from it instead of hanging.
            _in_async_callback.set(_in_async_callback.get() + (token,))
            return await awaitable

        future = asyncio.run_coroutine_threadsafe(run(), loop)
        while True:
            try:
                return future.result(timeout=_POLL_S)
            except concurrent.futures.TimeoutError:
                owner = session()
                if owner is None or not owner._handle or owner.is_cancel_requested():
                    future.cancel()
                    raise VexaCoreError("the turn was cancelled while the async tool ran")
            except concurrent.futures.CancelledError:
                raise VexaCoreError("the async tool was cancelled")
    return await_on_loop


def _close(awaitable: Awaitable[Any]) -> None:
    # A coroutine that is never awaited would warn when collected.
    close = getattr(awaitable, "close", None)
    if callable(close):
        close()


__all__ = ["AsyncSession", "AsyncTurnStream"]
