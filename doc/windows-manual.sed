# The manual page as Windows users read it (dravel.html in the Windows
# zip): what lies between the comments {unix and }unix is left out, and
# the comment lines marked "win:" take its place.
/^\.\\" {unix$/,/^\.\\" }unix$/d
s/^\.\\" win: //
