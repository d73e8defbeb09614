# Python side of the program's scripting host.
