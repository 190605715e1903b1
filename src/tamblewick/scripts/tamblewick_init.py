"""
Entry point script for the tamblewick-init command.
"""

from tamblewick.cli import main

if __name__ == "__main__":
    main()
