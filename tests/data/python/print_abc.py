import sys
print("abc")
sys.stderr.write("x")
