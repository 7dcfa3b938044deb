// Streams one turn with a "clock" tool through the VexaCore package. Reads
// VEXA_BASE_DIR, VEXA_BASE_URL, VEXA_MODEL, VEXA_API_KEY and VEXA_PROMPT like
// the examples, so examples/check_example.sh can drive it, and reports which
// native library the process loaded.

using System;
using System.IO;
using VexaCore;
using VexaCore.Interop;

internal static class Program
{
    private static string Env(string name, string fallback = null)
    {
        string value = Environment.GetEnvironmentVariable(name);
        return string.IsNullOrEmpty(value) ? fallback : value;
    }

    private static int Main()
    {
        bool ok;
        using (var session = new Session(Env("VEXA_BASE_DIR", "."), null, PolicyBits.NoLocalMemory))
        {
            session.SetLlmOverride(new LlmOverride
            {
                Backend = "openai", BaseUrl = Env("VEXA_BASE_URL"), Model = Env("VEXA_MODEL"), ApiKey = Env("VEXA_API_KEY"),
            });
            session.RegisterTool("clock", "Returns the current UTC date and time.", "{\"type\":\"object\",\"properties\":{}}",
                                 args => "{\"success\":true,\"utc\":\"2024-01-01T12:00:00Z\"}");
            TurnStream turn = session.Stream(Env("VEXA_PROMPT", "What time is it?"));
            foreach (AgentEvent e in turn)
            {
                if (e.Type == EventType.ContentDelta) Console.Write(e.Text);
                if (e.Type == EventType.ToolCallStarted) Console.WriteLine("\n[tool] " + e.ToolName + " " + e.ToolArguments);
            }
            Console.WriteLine();
            if (!turn.Success) Console.Error.WriteLine("turn failed: " + turn.Error);
            ok = turn.Success;
        }
        if (File.Exists("/proc/self/maps"))
            foreach (string line in File.ReadAllLines("/proc/self/maps"))
                if (line.EndsWith("/libvexa_core.so", StringComparison.Ordinal))
                {
                    Console.WriteLine("native library: " + line.Substring(line.IndexOf('/')));
                    break;
                }
        return ok ? 0 : 1;
    }
}
