# Sets up (or, with -Uninstall, removes) the Merivane service on this machine.
#
# Run by "merivane.exe msi-setup", the installer package's custom action, from
# the installation folder, as the machine account; msi-setup has already
# filled in the settings of the last install. Everything written here goes to
# ProgramData\Merivane\logs\msi-setup.log (the enrollment key masked).
#
#   install.ps1 -Server URL [-ServerPin PIN] [-DeviceName NAME] [-NoTray]
#   install.ps1 -Uninstall
#
# The enrollment key arrives only in the environment (MERIVANE_AUTHKEY) and
# goes to "merivane.exe enroll" the same way, never on a command line. The
# script ends with exit code 0 on success and 1 on any failure.
param(
  [string]$Server = '',
  [string]$ServerPin = '',
  [string]$DeviceName = '',
  [switch]$NoTray,  # the tray program is not part of this package: nothing to leave out
  [switch]$Uninstall
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2

$ServiceName = 'Merivane'
$exe = Join-Path $PSScriptRoot 'merivane.exe'
$programData = $env:ProgramData
if (-not $programData) { $programData = 'C:\ProgramData' }
$base = Join-Path $programData 'Merivane'
$device = Join-Path $base 'device'
$logs = Join-Path $base 'logs'

# One line of this script's output. (Written straight to standard output, so
# that functions give only their results.)
function Say([string]$Text) { [Console]::Out.WriteLine($Text) }

# Runs a program with separate arguments; its output (both streams) goes to
# this script's output. Gives the exit code.
function Invoke-Program([string]$Path, [string[]]$Arguments) {
  $saved = $ErrorActionPreference
  $ErrorActionPreference = 'Continue'  # a line on standard error is not a failure
  try {
    & $Path @Arguments 2>&1 | ForEach-Object { Say "$_" }
    return $LASTEXITCODE
  } finally {
    $ErrorActionPreference = $saved
  }
}

function Stop-Agent {
  $svc = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
  if ($null -eq $svc) { return $false }
  if ($svc.Status -ne 'Stopped') {
    Say "stopping the service $ServiceName"
    Stop-Service -Name $ServiceName -Force
    $svc.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(60))
  }
  $svc.Dispose()
  return $true
}

function Uninstall-Agent {
  if (Stop-Agent) {
    $code = Invoke-Program "$env:SystemRoot\System32\sc.exe" @('delete', $ServiceName)
    if ($code -ne 0) { throw "sc.exe delete $ServiceName failed with exit code $code" }
    Say "removed the service $ServiceName"
  } else {
    Say "the service $ServiceName is not installed"
  }
  # The device's identity, settings and logs stay: a new install picks them up.
}

# ProgramData\Merivane holds the device's keys: only the machine and the
# administrators may use it (a folder that someone else created first is
# taken over, not trusted).
function New-AgentFolders {
  foreach ($dir in @($base, $device, $logs)) {
    if (-not (Test-Path -LiteralPath $dir -PathType Container)) {
      New-Item -ItemType Directory -Path $dir -Force | Out-Null
    }
  }
  $acl = New-Object System.Security.AccessControl.DirectorySecurity
  $acl.SetAccessRuleProtection($true, $false)
  $admins = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-32-544')
  $system = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-18')
  $acl.SetOwner($admins)
  foreach ($sid in @($system, $admins)) {
    $rule = New-Object System.Security.AccessControl.FileSystemAccessRule($sid, 'FullControl',
      'ContainerInherit, ObjectInherit', 'None', 'Allow')
    $acl.AddAccessRule($rule)
  }
  Set-Acl -LiteralPath $base -AclObject $acl
  foreach ($dir in @($device, $logs)) {
    $child = Get-Acl -LiteralPath $dir
    $child.SetAccessRuleProtection($false, $false)
    Set-Acl -LiteralPath $dir -AclObject $child
  }
}

function Install-Agent {
  if (-not $Server) {
    throw 'no coordination server: install with SERVER=https://... (msiexec /i merivane.msi SERVER=...)'
  }
  if ($DeviceName -match '["\r\n]') { throw "the device name $DeviceName has a quote or a line break" }
  if (-not (Test-Path -LiteralPath $exe -PathType Leaf)) { throw "$exe is missing" }

  New-AgentFolders

  # The pin guards this script's own enrollment too.
  if ($ServerPin) { $env:MERIVANE_SERVER_PIN = $ServerPin }
  $enrolled = Test-Path -LiteralPath (Join-Path $device 'state.json') -PathType Leaf
  if ($env:MERIVANE_AUTHKEY) {
    # "enroll" takes the key from MERIVANE_AUTHKEY.
    $enrollArgs = @('enroll', '--coord', $Server, '--state', $device, '--open-browser=false')
    if ($DeviceName) { $enrollArgs += @('--hostname', $DeviceName) }
    $code = Invoke-Program $exe $enrollArgs
    Remove-Item Env:MERIVANE_AUTHKEY
    if ($code -ne 0) { throw "merivane.exe enroll failed with exit code $code" }
    $enrolled = $true
  }
  if (-not $enrolled) {
    Say ('this device is not enrolled yet: install again with ENROLLKEY=..., or run ' +
      "`"$exe`" enroll --coord $Server --state `"$device`" as an administrator")
  }

  # The service runs "merivane.exe up" as the machine; the executable's path
  # is quoted, so a space in it cannot make Windows start another program.
  $binPath = "`"$exe`" up --state `"$device`""
  if ($DeviceName) { $binPath += " --hostname `"$DeviceName`"" }
  $environment = @("MERIVANE_COORD=$Server")
  if ($ServerPin) { $environment += "MERIVANE_SERVER_PIN=$ServerPin" }

  if (Stop-Agent) {
    $svc = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
    $r = Invoke-CimMethod -InputObject $svc -MethodName Change -Arguments @{
      PathName = $binPath; StartMode = 'Automatic' }
    if ($r.ReturnValue -ne 0) {
      throw "updating the service $ServiceName failed (Win32_Service.Change: $($r.ReturnValue))"
    }
    Say "updated the service $ServiceName"
  } else {
    New-Service -Name $ServiceName -BinaryPathName $binPath -DisplayName 'Merivane' `
      -Description 'Merivane device agent: private mesh network and endpoint management' `
      -StartupType Automatic | Out-Null
    Say "installed the service $ServiceName"
  }
  # The service's own environment: the coordination server and its pin.
  Set-ItemProperty -LiteralPath "HKLM:\SYSTEM\CurrentControlSet\Services\$ServiceName" `
    -Name 'Environment' -Type MultiString -Value $environment
  # Restarted by Windows when it fails: after 5 s, 10 s, then every minute.
  $code = Invoke-Program "$env:SystemRoot\System32\sc.exe" @('failure', $ServiceName, 'reset=', '86400',
    'actions=', 'restart/5000/restart/10000/restart/60000')
  if ($code -ne 0) { Say "sc.exe failure $ServiceName exited with $code (the service is not restarted on failure)" }

  Start-Service -Name $ServiceName
  Say "started the service $ServiceName"
}

try {
  if ($Uninstall) { Uninstall-Agent } else { Install-Agent }
  if ($args.Count -gt 0) { Say "install.ps1: ignored arguments: $args" }
  exit 0
} catch {
  Say "install.ps1: $($_.Exception.Message)"
  exit 1
}
