"""Console support for the console pane.

The program calls init() once when a console widget is built, execute() when the user submits the input
line and autocomplete() when the user asks for completion, each with the Console object bound to the widget.
The Console object gives the prompt, the command, the cursor offset, append(text, type) and a placeholder
attribute `console` that keeps this module's interpreter between calls.
"""

import code
import rlcompleter
import sys

import __main__

PROMPT = ">>> "
CONTINUATION = "... "

# The text control hands multi-line commands back with paragraph separators.
_PARAGRAPH_SEPARATOR = "\u2029"


class _Interpreter(code.InteractiveConsole):
    """Runs commands in the program's main module, so that names stay visible to scripts and the console."""

    def __init__(self):
        super().__init__(locals=__main__.__dict__, filename="<console>")

    def write(self, data):
        # Tracebacks go where every other error text goes: the program's standard error stream.
        sys.stderr.write(data)


def _interpreter(console):
    interpreter = console.console
    if not isinstance(interpreter, _Interpreter):
        interpreter = _Interpreter()
        console.console = interpreter
    return interpreter


def init(console):
    _interpreter(console)
    console.prompt = PROMPT


def execute(console):
    interpreter = _interpreter(console)
    command = console.command.replace(_PARAGRAPH_SEPARATOR, "\n")
    console.append(console.prompt + command + "\n", "INPUT")
    console.command = ""
    more = False
    for line in command.split("\n"):
        try:
            more = interpreter.push(line)
        except SystemExit:
            # The console pane never ends the program; the application's own quit does.
            console.append("exit() is not available in the console pane\n", "INFO")
            interpreter.resetbuffer()
            more = False
    console.prompt = CONTINUATION if more else PROMPT


def _word_before(command, cursor):
    start = cursor
    while start > 0 and (command[start - 1].isalnum() or command[start - 1] in "._"):
        start -= 1
    return start, command[start:cursor]


def autocomplete(console):
    command = console.command
    cursor = max(0, min(console.cursor, len(command)))
    start, word = _word_before(command, cursor)
    if not word:
        return
    completer = rlcompleter.Completer(__main__.__dict__)
    matches = []
    state = 0
    while True:
        match = completer.complete(word, state)
        if match is None:
            break
        if match not in matches:
            matches.append(match)
        state += 1
    if not matches:
        return
    if len(matches) == 1:
        completion = matches[0]
    else:
        completion = matches[0]
        for match in matches[1:]:
            length = 0
            while length < min(len(completion), len(match)) and completion[length] == match[length]:
                length += 1
            completion = completion[:length]
        console.append("  ".join(matches) + "\n", "INFO")
    console.command = command[:start] + completion + command[cursor:]
    console.cursor = start + len(completion)
