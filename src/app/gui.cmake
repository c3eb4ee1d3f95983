# The wxWidgets program; see the GUI issue.
