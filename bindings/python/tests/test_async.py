"""AsyncSession: whole turns on an event loop against the scripted server."""

import asyncio
import json
import os
import threading
import time
import unittest
from typing import Any, Awaitable, Callable, Dict, List

from .support import ServerTestCase, answer, tool_call

import vexa_core
from vexa_core import ContentDelta, Done, Error, ToolCallFinished, VexaCoreError

# A cancelled turn must be over this soon after its task was cancelled.
CANCEL_BOUND_S = 0.5


def hanging_answer(first: str) -> Dict[str, Any]:
    """One content delta, then the server neither sends nor closes."""
    hang = answer([first], end="hang")
    hang["sse"] = hang["sse"][:1]
    return hang


class AsyncTestCase(ServerTestCase):
    def run_async(self, main: Callable[[], Awaitable[Any]], timeout: float = 30) -> Any:
        return asyncio.run(asyncio.wait_for(main(), timeout))

    def async_session(self, **kwargs: Any) -> vexa_core.AsyncSession:
        kwargs.setdefault("policy", vexa_core.POLICY_NO_LOCAL_MEMORY)
        return vexa_core.AsyncSession(base_dir=self.base, **kwargs)


class AsyncStreamTest(AsyncTestCase):
    def test_stream_chat_and_oneshot(self) -> None:
        completion = {"id": "cmpl-1", "object": "chat.completion",
                      "choices": [{"index": 0, "message": {"role": "assistant", "content": "4"},
                                   "finish_reason": "stop"}]}
        server = self.start_server([answer(["Hel", "lo"]), answer(["second"]), {"json": json.dumps(completion)}])

        async def main() -> Any:
            async with self.async_session() as s:
                with self.assertRaises(TypeError):
                    s.stream("Hi", stream_contnet=False)
                stream = s.stream("Hi")
                events = [e async for e in stream]
                chat = await s.chat("again")
                oneshot = await s.oneshot([{"role": "user", "content": "2+2?"}])
                return events, stream.result, chat, oneshot

        events, streamed, chat, oneshot = self.run_async(main)
        self.assertEqual([e.text for e in events if isinstance(e, ContentDelta)], ["Hel", "lo"])
        self.assertIsInstance(events[-2], Done)
        self.assertTrue(streamed.success)
        self.assertEqual(streamed.content, "Hello")
        self.assertEqual(chat.content, "second")
        self.assertEqual(oneshot["content"], "4")
        self.assertEqual(len(server.request_bodies()), 3)

    def test_failed_turn_raises_from_chat(self) -> None:
        self.start_server([{"status": 401, "json": '{"error":"bad key"}'}])

        async def main() -> None:
            async with self.async_session() as s:
                with self.assertRaises(VexaCoreError) as caught:
                    await s.chat("Hi")
                self.assertIn("401", str(caught.exception))
                self.assertFalse(caught.exception.result.success)

        self.run_async(main)

    def test_two_sessions_stream_at_once(self) -> None:
        slow = [answer(["a%d " % i for i in range(5)], split=40, chunk_delay_ms=60)]
        first = self.start_server(slow)
        other_base = os.path.join(self.base, "other")
        second = self.start_server([answer(["b%d " % i for i in range(5)], split=40, chunk_delay_ms=60)],
                                   base=other_base)
        arrivals: List[str] = []
        ticks = [0]

        async def ticker(stop: asyncio.Event) -> None:
            while not stop.is_set():
                ticks[0] += 1
                await asyncio.sleep(0.01)

        async def run(base: str) -> str:
            async with vexa_core.AsyncSession(base_dir=base, policy=vexa_core.POLICY_NO_LOCAL_MEMORY) as s:
                async for event in s.stream("go"):
                    if isinstance(event, ContentDelta):
                        arrivals.append(event.text.strip())
                return "done"

        async def main() -> Any:
            stop = asyncio.Event()
            tick_task = asyncio.ensure_future(ticker(stop))
            started = time.monotonic()
            results = await asyncio.gather(run(self.base), run(other_base))
            elapsed = time.monotonic() - started
            stop.set()
            await tick_task
            return results, elapsed

        results, elapsed = self.run_async(main)
        self.assertEqual(results, ["done", "done"])
        a = [i for i, t in enumerate(arrivals) if t.startswith("a")]
        b = [i for i, t in enumerate(arrivals) if t.startswith("b")]
        self.assertEqual((len(a), len(b)), (5, 5), arrivals)
        # Interleaved: each stream delivered before the other had finished.
        self.assertLess(a[0], b[-1], arrivals)
        self.assertLess(b[0], a[-1], arrivals)
        # The loop kept running its other tasks while both turns streamed.
        self.assertGreater(ticks[0], elapsed / 0.01 / 4, (ticks[0], elapsed))
        self.assertEqual(len(first.stop()), 1)
        self.assertEqual(len(second.stop()), 1)


class AsyncToolTest(AsyncTestCase):
    def test_async_tool_runs_on_the_loop_and_the_turn_waits(self) -> None:
        server = self.start_server([tool_call("lookup", {"city": "Oslo"}), answer(["Cold."])])
        seen: Dict[str, Any] = {}

        async def main() -> vexa_core.ChatResult:
            loop_thread = threading.get_ident()
            async with self.async_session() as s:
                @s.register_tool
                async def lookup(city: str) -> dict:
                    """Looks a city up.

                    Args:
                        city: The city.
                    """
                    seen["on_loop"] = threading.get_ident() == loop_thread
                    await asyncio.sleep(0.1)
                    seen["city"] = city
                    return {"success": True, "temperature": -3}

                return await s.chat("Weather in Oslo?")

        result = self.run_async(main)
        self.assertEqual(seen, {"on_loop": True, "city": "Oslo"})
        self.assertTrue(result.success)
        self.assertEqual(json.loads(result.tool_results[0]), {"success": True, "temperature": -3})
        first, second = server.request_bodies()
        offered = [t["function"] for t in first["tools"] if t["function"]["name"] == "lookup"][0]
        self.assertEqual(offered["parameters"]["properties"]["city"], {"type": "string", "description": "The city."})
        tool_messages = [m for m in second["messages"] if m["role"] == "tool"]
        self.assertIn('"temperature":-3', tool_messages[0]["content"].replace(" ", ""))

    def test_exception_in_an_async_tool_fails_the_call_not_the_session(self) -> None:
        self.start_server([tool_call("explode", {}), answer(["Sorry."]), answer(["Still here."])])

        async def main() -> Any:
            async with self.async_session() as s:
                async def explode() -> None:
                    """Always fails."""
                    await asyncio.sleep(0)
                    raise ValueError("boom in the tool")

                s.register_tool(explode)
                first = await s.chat("Try it")
                second = await s.chat("And now?")
                return first, second

        first, second = self.run_async(main)
        self.assertTrue(first.success)
        failure = json.loads(first.tool_results[0])
        self.assertFalse(failure["success"])
        self.assertIn("boom in the tool", failure["error"])
        self.assertEqual(second.content, "Still here.")

    def test_async_confirmation_hook_and_reentry_refused(self) -> None:
        self.start_server([tool_call("reenter", {}), answer(["ok"])])
        refused: List[str] = []
        asked: List[str] = []

        async def main() -> vexa_core.ChatResult:
            async with self.async_session() as s:
                async def reenter() -> Dict[str, bool]:
                    """Calls back into its own session."""
                    for attempt in (lambda: s.chat("nested"), s.aclose):
                        try:
                            await attempt()
                        except VexaCoreError as exc:
                            refused.append(str(exc))
                    try:
                        s.register_tool(reenter, name="again")
                    except VexaCoreError as exc:
                        refused.append(str(exc))
                    return {"success": True}

                async def confirm(name: str, arguments: Any) -> bool:
                    await asyncio.sleep(0)
                    asked.append(name)
                    return True

                s.register_tool(reenter)
                s.set_confirm(confirm)
                return await s.chat("go")

        result = self.run_async(main)
        self.assertTrue(result.success)
        self.assertEqual(asked, ["reenter"])
        self.assertEqual(len(refused), 3, refused)
        self.assertIn("stream cannot be called from inside a callback of the same session", refused[0])
        self.assertIn("aclose cannot be called from inside a callback of the same session", refused[1])
        self.assertIn("register_tool cannot be called while a turn of this AsyncSession runs", refused[2])


    def test_async_tool_in_a_plain_session(self) -> None:
        self.start_server([tool_call("double", {"x": 21}), answer(["42"])])

        async def double(x: int) -> int:
            """Doubles a number."""
            await asyncio.sleep(0)
            return 2 * x

        with self.session() as s:
            s.register_tool(double)
            result = s.chat("Double 21")
        self.assertEqual(json.loads(result.tool_results[0]), {"success": True, "result": 42})


class AsyncCancelTest(AsyncTestCase):
    def test_cancelling_the_iterating_task_cancels_the_turn(self) -> None:
        self.start_server([hanging_answer("first words"), answer(["next answer"])])

        async def main() -> Any:
            async with self.async_session() as s:
                first_delta = asyncio.Event()
                holder: Dict[str, Any] = {}

                async def consume() -> None:
                    holder["stream"] = stream = s.stream("Tell me a long story")
                    async for event in stream:
                        if isinstance(event, ContentDelta):
                            first_delta.set()

                task = asyncio.ensure_future(consume())
                await first_delta.wait()
                started = time.monotonic()
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                elapsed = time.monotonic() - started
                state = s.session.state  # no turn holds the session any more
                after = await s.chat("next")
                return elapsed, holder["stream"].result, state, after

        elapsed, result, state, after = self.run_async(main)
        self.assertLess(elapsed, CANCEL_BOUND_S, "cancel took %.3f s" % elapsed)
        self.assertTrue(result.cancelled)
        self.assertEqual(result.content, "first words")
        self.assertIsInstance(result.events[-1], Error)
        self.assertEqual(state, "idle")
        self.assertEqual(after.content, "next answer")

    def test_cancel_while_an_async_tool_waits(self) -> None:
        self.start_server([tool_call("wait_forever", {}), answer(["unused"])], fallback=answer(["later"]))
        tool_state: Dict[str, Any] = {}

        async def main() -> Any:
            async with self.async_session() as s:
                entered = asyncio.Event()

                async def wait_forever() -> None:
                    """Never returns by itself."""
                    entered.set()
                    try:
                        await asyncio.Event().wait()
                    except asyncio.CancelledError:
                        tool_state["cancelled"] = True
                        raise

                s.register_tool(wait_forever)
                task = asyncio.ensure_future(s.chat("go"))
                await entered.wait()
                started = time.monotonic()
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                elapsed = time.monotonic() - started
                after = await s.chat("again")
                return elapsed, after

        elapsed, after = self.run_async(main)
        self.assertLess(elapsed, CANCEL_BOUND_S, "cancel took %.3f s" % elapsed)
        self.assertEqual(tool_state, {"cancelled": True})
        self.assertTrue(after.success)

    def test_leaving_the_loop_early_frees_the_session(self) -> None:
        self.start_server([hanging_answer("partial"), answer(["fresh"])])

        async def main() -> Any:
            async with self.async_session() as s:
                async for event in s.stream("Hi"):
                    if isinstance(event, ContentDelta):
                        break
                # The dropped stream's turn is cancelled; the next one waits for it.
                started = time.monotonic()
                after = await s.chat("again")
                return time.monotonic() - started, after

        elapsed, after = self.run_async(main)
        self.assertEqual(after.content, "fresh")
        self.assertLess(elapsed, 5)

    def test_sync_tool_runs_off_the_loop(self) -> None:
        self.start_server([tool_call("slow", {}), answer(["ok"])])
        ticks = [0]

        async def main() -> vexa_core.ChatResult:
            async with self.async_session() as s:
                def slow() -> Dict[str, bool]:
                    """Blocks its thread for a while."""
                    time.sleep(0.3)
                    return {"success": True}

                s.register_tool(slow)
                stop = asyncio.Event()

                async def ticker() -> None:
                    while not stop.is_set():
                        ticks[0] += 1
                        await asyncio.sleep(0.01)

                tick_task = asyncio.ensure_future(ticker())
                result = await s.chat("go")
                stop.set()
                await tick_task
                return result

        result = self.run_async(main)
        self.assertTrue(result.success)
        self.assertGreater(ticks[0], 10)
        self.assertIsInstance([e for e in result.events if isinstance(e, ToolCallFinished)][0], ToolCallFinished)


if __name__ == "__main__":
    unittest.main()
