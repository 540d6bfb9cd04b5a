# Copies the text file IN to OUT with CR LF line ends, as Windows' own editors want them
# (Notepad before Windows 10 shows a file with LF alone as one line):
#     cmake -DIN=FILE -DOUT=FILE -P crlf.cmake
file(READ ${IN} text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
